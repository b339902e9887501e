// Pausing the cyclic garbage collector while an operation builds many objects that form no
// garbage cycles (its passes would only rescan the new objects again and again).
#pragma once
#include "native/ref.hpp"

namespace native {

class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_ && !abandoned()) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

}  // namespace native
