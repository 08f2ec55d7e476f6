#include "commands/flags.hpp"

namespace qm {

std::string Flags::value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

Flags flags(std::span<const std::string> args) {
    Flags f;
    for (size_t i = 0; i < args.size();) {
        const std::string& a = args[i];
        bool hasNext = i + 1 < args.size();
        if (a == "--wait" || a == "--follow") {
            f.switches.insert(a.substr(2));
            i += 1;
        } else if (a == "-p" && hasNext) {
            const std::string& kv = args[i + 1];
            if (auto eq = kv.find('='); eq != std::string::npos) {
                f.params[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            i += 2;
        } else if (a.starts_with("--") && hasNext) {
            f.values[a.substr(2)] = args[i + 1];
            i += 2;
        } else {
            f.positional.push_back(a);
            i += 1;
        }
    }
    return f;
}

}  // namespace qm
