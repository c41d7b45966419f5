#pragma once

#include <memory>
#include <utility>

namespace pelloran_core {

// For an object whose timers and waits complete into handlers that call back into it: a
// completion can already be queued when the object goes away (destroying a timer or a
// descriptor only cancels what is still pending), and would then run on a dead object. The
// object holds a LifeToken; `guard` wraps each such handler so that it does nothing once the
// object, and its token with it, is gone. The handler must run where the object is destroyed
// (the same thread or strand), as every use here does.
class LifeToken {
public:
    LifeToken() = default;
    LifeToken(const LifeToken&) = delete;
    LifeToken& operator=(const LifeToken&) = delete;

    template <class F>
    auto guard(F f) const
    {
        return [life = std::weak_ptr<const bool>(alive_), f = std::move(f)](auto&&... args) mutable {
            if (!life.expired()) {
                f(std::forward<decltype(args)>(args)...);
            }
        };
    }

private:
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

} // namespace pelloran_core
