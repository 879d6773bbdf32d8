// Everything a module file needs: frame, arguments, dispatch, parallel
// regions and conversions.
#pragma once

#include "binding/arguments.hpp"
#include "binding/conversions.hpp"
#include "binding/dispatch.hpp"
#include "binding/frame.hpp"
#include "binding/parallel.hpp"
#include "binding/phases.hpp"
