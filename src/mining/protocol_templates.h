#pragma once
// The template rules of the protocols whose block rules this build carries: a template
// admits a name registration only as the name block rule would, against the index of the
// tip and the names taken earlier in the same template. The protocols without template
// rules yet keep the inactive provider's answers.

#include <memory>

#include "mining/template_protocols.h"

namespace orv::mining {

std::shared_ptr<const TemplateProtocols> protocol_template_protocols();

}  // namespace orv::mining
