// Pickling of the large native objects (Graph, CH) through their binary file
// formats, as Shapely pickles a geometry as its WKB: the state is the file's bytes,
// written by the file's writer into memory and read back by the file's reader, so
// a pickled object is checked exactly as strictly as a file and there is one
// parser per format.
//
// The state is a tuple (class name, revision, data), followed by the fields a
// class added later that its file format has no place for (revision 1 of a
// hierarchy's state ends with its graph fingerprint); states written before a field
// was added end without it and still load. Revision 2 of the Graph, CH and
// ShortcutIndex states holds the bytes of the formats' checksummed versions (the
// fingerprint inside them), and refuses data of an older version; revision 1
// states still load, checked as their files are. `data` is a bytes object of
// exactly the file's size, filled in place (no growing buffer, no second copy).
// For protocol 5 and above it is wrapped in pickle.PickleBuffer, so that
// pickle.dumps(..., buffer_callback=...), Dask and Ray send it out of band without
// copying it; below, it is the bytes object itself. Loading accepts any
// C-contiguous buffer (bytes, bytearray, memoryview, a NumPy array, the buffers
// that pickle.loads(..., buffers=...) hands back) and reads it in place. Both
// directions run with the interpreter lock released.
//
// A state that is not of this class and revision, a buffer that the reader
// refuses, or bytes left over after the object are a ValueError
// "<Class> pickle state: <what is wrong>", the reader's own message included;
// the reader bounds every count by the bytes given, so nothing larger is
// allocated.
#pragma once

#include "python/binding.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>

namespace nubrix::python {

// The state (class name, revision, data, *added) of an object whose format takes
// `size` bytes, written by `write`; `protocol` is the pickle protocol asked for.
// Throws std::runtime_error when `write` does not write exactly `size` bytes.
py::tuple binary_state(const char* class_name, int revision, uint64_t size,
                       const std::function<void(std::ostream&)>& write, int protocol,
                       const py::tuple& added = py::tuple());

// Checks the state's class name and revision, then runs `read` over its data,
// which must consume every byte. Any exception of `read` other than
// std::bad_alloc becomes the ValueError described above. The state may end with
// up to `added_fields` fields after the data, which are returned (unchecked) as
// they are; fewer when it was written before some were added.
py::tuple read_binary_state(const char* class_name, int revision, const py::object& state,
                            const std::function<void(std::istream&)>& read, std::size_t added_fields = 0);

// The same for a class whose states of revisions oldest..newest all load: `read`
// is told the revision found, which is returned with the added fields. A revision
// outside the range is the ValueError "<Class> pickle state: revision 3 is not one
// of the revisions 1 to 2 this module reads".
struct StateRevisions {
    int oldest;
    int newest;
};
struct BinaryState {
    int revision = 0;
    py::tuple added;
};
BinaryState read_binary_state(const char* class_name, StateRevisions revisions, const py::object& state,
                              const std::function<void(std::istream&, int)>& read, std::size_t added_fields = 0);

// The graph fingerprint stored in a state: an int from 0 to 2**64 - 1 (0 for
// none); ValueError "<Class> pickle state: ..." for anything else.
uint64_t fingerprint_from_state(const char* class_name, py::handle value);

// __reduce_ex__'s value for an object rebuilt by cls.__new__ and __setstate__:
// (copyreg.__newobj__, (type(self),), state).
py::tuple reduce_to_state(py::handle self, py::object state);

}  // namespace nubrix::python
