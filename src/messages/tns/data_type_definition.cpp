/*
 * Compiles the codecs of the definition records, which the header declares extern.
 */
#include "messages/tns/data_type_definition.h"

namespace velmora::tns {

template class Record<StructureField>;
template class Record<StructureDefinition>;
template class Record<EnumField>;
template class Record<EnumDefinition>;

}  // namespace velmora::tns
