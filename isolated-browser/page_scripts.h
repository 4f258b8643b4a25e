#pragma once
#include <string>

// Scripts the host runs in an isolated world of the page: they share the page's DOM but none of
// its script globals, so a page cannot replace what they call. Each returns JSON.stringify of
// one object.
namespace qm::browserhost {

std::string snapshotScript(int maxElements);
// `ref` has passed isElementRef; both values go in as JSON string literals.
std::string clickScript(const std::string& ref);
std::string typeScript(const std::string& ref, const std::string& text);

}  // namespace qm::browserhost
