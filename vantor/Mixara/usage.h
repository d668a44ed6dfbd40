// The fixed usage text that repr() of a Synthesizer shows.
#pragma once

#include <string>

namespace vantor::mixara {

const std::string &usage_text();

}  // namespace vantor::mixara
