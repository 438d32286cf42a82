// The pickled state of an object in its binary file format: the bytes written
// into memory and read back in place.
#include "python/binary_state.h"

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "core/huge_pages.h"
#include "core/memory_stream.h"
#include "python/records.h"

namespace nubrix::python {

namespace {

// The first protocol with out-of-band buffers (PEP 574).
constexpr int kOutOfBandProtocol = 5;

// A buffer held for the duration of a read; the exporter cannot resize or free it
// meanwhile (a bytearray refuses to resize while exported).
class HeldBuffer {
public:
    // A failed request leaves no view to release, and the destructor does not run for a
    // constructor that throws, so a HeldBuffer that exists always holds a view.
    HeldBuffer(const char* class_name, py::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
            // Drops the exporter's own exception, so that none is left pending beside the error
            // raised next.
            PyErr_Clear();
            bad_state(class_name, std::string("the data must be a C-contiguous buffer (bytes, bytearray, memoryview), got ") +
                                      Py_TYPE(data.ptr())->tp_name);
        }
    }
    // A copy would release the same view twice.
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    // Needs the interpreter lock, so a HeldBuffer must be destroyed outside without_gil.
    ~HeldBuffer() { PyBuffer_Release(&view_); }

    const char* data() const { return static_cast<const char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace

py::tuple binary_state(const char* class_name, int revision, uint64_t size,
                       const std::function<void(std::ostream&)>& write, int protocol, const py::tuple& added) {
    // Python sizes are signed: a larger value would turn negative in the cast below.
    if (size > static_cast<uint64_t>(std::numeric_limits<Py_ssize_t>::max()))
        throw std::length_error(std::string(class_name) + " pickle: " + std::to_string(size) +
                                " bytes do not fit in one bytes object");
    // With a null source the contents start uninitialised, so the object may only be returned once
    // every byte has been written.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (raw == nullptr) throw py::error_already_set();
    // Takes over the only reference, so an exception from here on frees the bytes.
    auto data = py::reinterpret_steal<py::bytes>(raw);
    char* bytes = PyBytes_AS_STRING(raw);  // not shared with anyone until returned
    prefer_huge_pages(bytes, static_cast<std::size_t>(size));
    // The writer runs without the interpreter lock and so must not touch Python objects.
    const std::size_t written = without_gil([&] {
        MemoryOutputStream out(bytes, static_cast<std::size_t>(size));
        write(out);
        // The largest size_t stands for a failed stream. It can never equal size, which was capped
        // at the Py_ssize_t maximum above, so the one comparison below catches failures and short
        // writes alike.
        return out.good() ? out.written() : static_cast<std::size_t>(-1);
    });
    if (written != size)
        throw std::runtime_error(std::string(class_name) + " pickle: the writer did not fill the " +
                                 std::to_string(size) + " bytes of its format");
    py::object payload = data;
    if (protocol >= kOutOfBandProtocol) payload = py::module_::import("pickle").attr("PickleBuffer")(data);
    // The added fields are appended flat: one added field makes a tuple of four, with that field
    // at index 3, where read_binary_state starts its slice.
    return py::tuple(py::make_tuple(class_name, revision, payload) + added);
}

BinaryState read_binary_state(const char* class_name, StateRevisions revisions, const py::object& state,
                              const std::function<void(std::istream&, int)>& read, std::size_t added_fields) {
    // The type test comes first because PyTuple_GET_SIZE does not check its argument. With
    // added_fields = 1, tuples of three or four items pass.
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) < 3 ||
        static_cast<std::size_t>(PyTuple_GET_SIZE(state.ptr())) > 3 + added_fields)
        bad_state(class_name, "expected a tuple (class name, revision, data)");
    const auto parts = py::reinterpret_borrow<py::tuple>(state);
    // Compared as Python text: a forged name need not encode as UTF-8.
    if (!PyUnicode_Check(parts[0].ptr()) || !py::str(class_name).equal(parts[0]))
        bad_state(class_name, "it is the state of " + std::string(py::repr(parts[0])) + ", not of " + class_name);
    // Zero means no match, so the accepted revisions must start at 1 or higher.
    int revision = 0;
    // Compares as Python integers, so a huge revision is merely unequal and never overflows a C
    // int; a float such as 1.0 is refused.
    for (int r = revisions.oldest; r <= revisions.newest && revision == 0; ++r)
        if (PyLong_Check(parts[1].ptr()) && py::int_(r).equal(parts[1])) revision = r;
    if (revision == 0) {
        if (revisions.oldest == revisions.newest)
            bad_state(class_name, "revision " + std::string(py::repr(parts[1])) + " is not the revision " +
                                      std::to_string(revisions.newest) + " this module reads");
        bad_state(class_name, "revision " + std::string(py::repr(parts[1])) + " is not one of the revisions " +
                                  std::to_string(revisions.oldest) + " to " + std::to_string(revisions.newest) +
                                  " this module reads");
    }
    // Declared outside the try block, so the view is acquired before the lock is given up and
    // released after it is held again.
    const HeldBuffer buffer(class_name, parts[2]);
    bool refused = false;
    std::string fault;
    try {
        without_gil([&] {
            MemoryInputStream in(buffer.data(), buffer.size());
            read(in, revision);
            // Asked of the buffer, which knows its position whatever the stream's state.
            const auto consumed = static_cast<std::size_t>(
                std::streamoff(in.rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in)));
            // If the reader stops after 96 of 100 bytes, the text says 4 bytes are left over after
            // the 96. The throw lands in the handler below and gets the class name like any reader
            // error.
            if (consumed != buffer.size())
                throw std::invalid_argument(std::to_string(buffer.size() - consumed) + " bytes left over after the " +
                                            std::to_string(consumed) + " bytes of the object");
        });
    } catch (const std::bad_alloc&) {
        // Must precede the std::exception handler, which would otherwise turn a lack of memory
        // into a bad state.
        throw;
    } catch (const std::exception& e) {
        refused = true;
        // Copied because the exception, and the text it owns, ends with the handler.
        fault = e.what();
    }
    if (refused) bad_state(class_name, fault);
    // A state of exactly three items gives an empty tuple, so callers must check the length of
    // `added` before indexing it.
    PyObject* tail = PyTuple_GetSlice(parts.ptr(), 3, PyTuple_GET_SIZE(parts.ptr()));
    if (tail == nullptr) throw py::error_already_set();
    return BinaryState{revision, py::reinterpret_steal<py::tuple>(tail)};
}

py::tuple read_binary_state(const char* class_name, int revision, const py::object& state,
                            const std::function<void(std::istream&)>& read, std::size_t added_fields) {
    return read_binary_state(
               class_name, StateRevisions{revision, revision}, state,
               [&read](std::istream& in, int) { read(in); }, added_fields)
        .added;
}

// Python's bool is a subclass of int, so True would otherwise pass as 1. Loading without
// conversion fails for -1 and for 2**64, which do not fit in 64 unsigned bits.
uint64_t fingerprint_from_state(const char* class_name, py::handle value) {
    py::detail::make_caster<uint64_t> caster;
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()) || !caster.load(value, false))
        bad_state(class_name, "the graph fingerprint must be an integer from 0 to 2**64 - 1, got " +
                                  std::string(py::repr(value)));
    return static_cast<uint64_t>(caster);
}

// Uses the object's actual type, so an instance of a subclass is rebuilt as that subclass.
// Unpickling does not run __init__, so __setstate__ must set up the whole object.
py::tuple reduce_to_state(py::handle self, py::object state) {
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                          py::make_tuple(py::type::handle_of(self)), std::move(state));
}

}  // namespace nubrix::python
