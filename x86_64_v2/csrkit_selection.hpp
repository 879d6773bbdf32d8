// csrkit's selection kernels: submatrices, row selection and slicing, column
// selection and combined row-and-column selection.
//
// csrkit.cpp includes this header after its shared helpers (end_of_rows,
// row_range, count32, ...) inside no namespace; put the kernels in the
// anonymous namespace to see them. Once the kernels are here, define
// CSRKIT_SELECTION and one function struct per function, named `<function>_fn`:
// get_csr_submatrix1_fn, get_csr_submatrix1_check_fn,
// get_csr_submatrix1_sorted_fn, get_csr_submatrix2_fn,
// get_csr_submatrix2_sorted_fn, csr_row_index_fn, csr_row_index_check_fn,
// csr_row_slice_fn, csr_row_slice_check_fn, csr_column_index1_fn,
// csr_column_index2_fn, csr_outer_index1_fn, csr_outer_index2_fn.
// csrkit.cpp registers them in that order.
#pragma once
