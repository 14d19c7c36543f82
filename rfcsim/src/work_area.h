// A dictionary value in RFC_READ_TABLE's work area: the field moved into a
// character field by ABAP's rules.
#ifndef RFCSIM_WORK_AREA_H
#define RFCSIM_WORK_AREA_H

#include "dictionary.h"

namespace rfcsim {

// Writes exactly field.width units at out: C, N, D, T, X and short strings
// left-aligned; numbers right-aligned, packed and signed integer ones with the
// sign last (`1234.56-`, a blank there when positive), FLTP and decimal floats
// with a leading minus.
void format_work_area_value(const DictField& field, ConstLine row, char16_t* out);

}  // namespace rfcsim

#endif
