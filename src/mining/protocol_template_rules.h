#pragma once
// Template assembly's rules for every protocol whose block rules this build carries: names, VUK
// and its sale, pools and their shares, the Library and governance. A template then holds only
// transactions that the block rules accept, judged in template order against the protocol
// state at the tip and what the template took before them.

#include <memory>

#include "mining/template_protocols.h"

namespace orv::mining {

std::shared_ptr<const TemplateProtocols> protocol_template_rules();

}  // namespace orv::mining
