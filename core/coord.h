// A point on the earth in degrees, latitude first.
#pragma once

namespace nubrix {

struct Coord {
    double lat = 0.0;
    double lon = 0.0;
};

}  // namespace nubrix
