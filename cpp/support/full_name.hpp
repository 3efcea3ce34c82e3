// A person's full name from the parts of the name, as the session servers give it.
#pragma once

#include "kit.hpp"

#include <initializer_list>

namespace kit {

// Which parts of a name count.
enum class NameParts {
    true_values,  // the session servers: " ".join(p for p in parts if p); a true part that is not
                  // text raises the join's TypeError
    texts_only,   // the storage backends: the non-empty str parts; None and any other value are
                  // left out
};

// The counted parts, in order, joined by one blank; the empty text when none counts.
inline py::object full_name(std::initializer_list<py::handle> parts, NameParts which = NameParts::true_values) {
    py::list given;
    for (py::handle p : parts) {
        bool counts = which == NameParts::true_values
                          ? truth(p)
                          : PyUnicode_Check(p.ptr()) && PyUnicode_GET_LENGTH(p.ptr()) > 0;
        if (counts) given.append(p);
    }
    return steal(PyUnicode_Join(literal(" "), given.ptr()));
}

}  // namespace kit
