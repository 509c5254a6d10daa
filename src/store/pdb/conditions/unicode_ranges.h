#pragma once
// Letters (general categories L*) and decimal digits (Nd) in the Unicode sense, for the
// identifiers of the condition scanner.

namespace velmora::pdb::conditions {

bool IsUnicodeLetter(char32_t c);
bool IsUnicodeDigit(char32_t c);

}  // namespace velmora::pdb::conditions
