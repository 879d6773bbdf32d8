// csrkit's sampling kernels: matrix values at given (row, column) pairs.
//
// csrkit.cpp includes this header after its shared helpers and after
// csrkit_selection.hpp, inside no namespace; put the kernels in the anonymous
// namespace to see the helpers. Once the kernels are here, define
// CSRKIT_SAMPLING and the function structs csr_sample_values_fn,
// csr_sample_values_canonical_fn and csr_sample_values_sorted_fn, which
// csrkit.cpp registers in that order.
#pragma once
