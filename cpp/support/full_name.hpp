// A person's full name from the parts of the name, as the session servers give it.
#pragma once

#include "kit.hpp"

#include <initializer_list>

namespace kit {

// " ".join(p for p in parts if p): the parts that are true values, in order, joined by one blank;
// the empty text when none is. A true part that is not text raises the join's TypeError.
inline py::object full_name(std::initializer_list<py::handle> parts) {
    py::list given;
    for (py::handle p : parts)
        if (truth(p)) given.append(p);
    return steal(PyUnicode_Join(literal(" "), given.ptr()));
}

}  // namespace kit
