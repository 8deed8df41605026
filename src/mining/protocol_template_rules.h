#pragma once
// Template assembly's rules for the protocols whose block rules this build carries: names and
// the Library. A template then holds only transactions that the block rules accept, judged in
// template order against the names and Library state at the tip and what the template took
// before them. Pool shares and every other protocol keep the inactive provider's answers, so
// a height where one of those is active still assembles nothing.

#include <memory>

#include "mining/template_protocols.h"

namespace orv::mining {

std::shared_ptr<const TemplateProtocols> protocol_template_rules();

}  // namespace orv::mining
