#include "lmd/lmd-api-module.h"

#include "lmd/module-mixins.h"

// The destructors are defined here, out of line, so that the tables of
// virtual operations and the type information every capability cast uses
// exist once, in this library.

namespace kv {
namespace lmd {
namespace module {

ModuleConstIf::~ModuleConstIf() = default;
ModuleIf::~ModuleIf() = default;
ModuleFastPollMixin::~ModuleFastPollMixin() = default;
ModuleVDSLMixin::~ModuleVDSLMixin() = default;
ModuleCSDMixin::~ModuleCSDMixin() = default;
ModuleSMSMixin::~ModuleSMSMixin() = default;
ModuleGPSMixin::~ModuleGPSMixin() = default;
ModuleSIMMixin::~ModuleSIMMixin() = default;
ModuleSMSMaxSizeMixin::~ModuleSMSMaxSizeMixin() = default;
ModuleUsesVlanInterfaceMixin::~ModuleUsesVlanInterfaceMixin() = default;

}  // namespace module
}  // namespace lmd
}  // namespace kv
