// The support layer every module includes.
#pragma once
#include "native/ref.hpp"
#include "native/errors.hpp"
#include "native/ints.hpp"
#include "native/args.hpp"
#include "native/dispatch.hpp"
#include "native/optable.hpp"
#include "native/capi.hpp"
#include "native/module.hpp"
#include "native/hash.hpp"
#include "native/function.hpp"
#include "native/object.hpp"
