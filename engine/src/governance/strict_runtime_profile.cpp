/*
 * Checks a strict profile's configuration, builds one runtime interposition controller from it
 * with its hook runtime set and strict turns required, and hands that controller and the hooks to
 * a graph engine on attach. Construction validates first, keeps the stores and hook runtime, then
 * builds the controller; activate, clear and active all go to that controller.
 */
#include "brindlax/governance/strict_runtime_profile.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/graph/graph_engine.hpp"

namespace brindlax {
namespace {

// Throws invalid_argument naming the first missing piece, checked in the order below; the token
// limit and the artifact id lists are not checked.
StrictRuntimeProfileConfig checked(StrictRuntimeProfileConfig config) {
    const auto require = [](bool given, const char* what) {
        if (!given) throw std::invalid_argument(std::string("StrictRuntimeProfile needs ") + what);
    };
    require(config.provider != nullptr, "a provider");
    require(config.context_store != nullptr, "a durable context store");
    require(config.dispatch_store != nullptr, "a durable dispatch receipt store");
    require(config.hook_runtime != nullptr, "a hook runtime");
    require(!config.provider_binding_identity.empty(), "a provider binding identity");
    return config;
}

// Moves the provider, binding identity and both id lists out of config, so those members must not
// be read from it afterwards.
std::shared_ptr<RuntimeInterpositionController> controller_of(StrictRuntimeProfileConfig& config) {
    auto controller = std::make_shared<RuntimeInterpositionController>(
        std::move(config.provider), config.context_store, config.dispatch_store,
        std::move(config.provider_binding_identity), config.max_input_tokens,
        RuntimeContextRequirements{std::move(config.required_context_artifact_ids),
                                   std::move(config.required_skill_artifact_ids)});
    controller->set_hook_runtime(config.hook_runtime);
    controller->require_strict_turns();
    return controller;
}

}  // namespace

StrictRuntimeProfile::StrictRuntimeProfile(StrictRuntimeProfileConfig config) {
    // Checking comes first, so a rejected config builds nothing; the stores and hooks are kept
    // before controller_of moves other members out of config.
    config = checked(std::move(config));
    context_store_ = config.context_store;
    dispatch_store_ = config.dispatch_store;
    hooks_ = config.hook_runtime;
    controller_ = controller_of(config);
}

void StrictRuntimeProfile::activate(std::string owner_id, ContextEpoch epoch) {
    controller_->activate(std::move(owner_id), std::move(epoch));
}

void StrictRuntimeProfile::clear() { controller_->clear(); }

bool StrictRuntimeProfile::active() const { return controller_->active(); }

void StrictRuntimeProfile::attach(graph::GraphEngine& engine) const {
    engine.set_runtime_interposition(controller_);
    engine.set_hook_runtime(hooks_);
}

}  // namespace brindlax
