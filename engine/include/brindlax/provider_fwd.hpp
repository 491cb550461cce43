#pragma once

namespace brindlax {

// The engine's model-provider interface. Graph code only passes providers along (a node
// context holds one), so it needs nothing but the name.
class Provider;

}  // namespace brindlax
