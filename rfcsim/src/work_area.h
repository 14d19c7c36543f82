// A dictionary value in RFC_READ_TABLE's work area: the field moved into a
// character field by ABAP's rules.
#ifndef RFCSIM_WORK_AREA_H
#define RFCSIM_WORK_AREA_H

#include "dictionary.h"

namespace rfcsim {

// Writes exactly work_area_width(field, layout) units at out. C, N, D, T as
// stored; X as upper-case hexadecimal; numbers right-aligned, packed and
// signed integer ones with the sign last (`1234.56-`, a blank there when
// positive), FLTP and decimal floats with a leading minus.
//
// In the dictionary layout each field has its LENG characters: a number that
// does not fit is cut on the left and starts with `*` (a positive number's
// sign blank goes first); FLTP is rounded to fit its 16; RAW keeps the first
// LENG of its 2 x LENG hex characters. In the whole layout every text fits.
void format_work_area_value(const DictField& field, WorkAreaLayout layout, ConstLine row, char16_t* out);

}  // namespace rfcsim

#endif
