#pragma once
// The process-wide registry of components. Every service, manager, repository and use case is
// one registration, named by a key type:
//
//     struct TokenManagerKey {
//         using Value = TokenManager;
//         static std::shared_ptr<TokenManager> liveValue() { return std::make_shared<TokenManager>(); }
//     };
//
// The live value is built once, on first read, under a lock of that key alone (building one value
// may read another key). A key may also offer `testValue()` and `previewValue()`, used instead of
// the live value when the registry runs in that context; keys without them serve their live value
// everywhere, so the same shared objects serve in every context. An executable installs its own values at
// start, before anything reads them; tests install doubles and reset the registry between cases.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tessel {

class ServiceRegistry {
public:
    static ServiceRegistry& shared();

    enum class Context { live, test, preview };

    // The context whose values first reads build from now on (values already built stay).
    void setContext(Context context) { context_.store(context); }
    Context context() const { return context_.load(); }

    template <class Key>
    std::shared_ptr<typename Key::Value> get() {
        auto& s = slot<Key>();
        std::lock_guard lock(s.mutex);
        if (!s.value) s.value = makeValue<Key>();
        return s.value;
    }

    // Replaces a registration. Executables call it once at start, before any read; tests call it
    // freely, after resetForTesting().
    template <class Key>
    void install(std::shared_ptr<typename Key::Value> value) {
        auto& s = slot<Key>();
        std::lock_guard lock(s.mutex);
        s.value = std::move(value);
    }

    // Forgets every value, installed or live, so the next read builds a fresh live value.
    void resetForTesting();

private:
    template <class Key>
    std::shared_ptr<typename Key::Value> makeValue() {
        if constexpr (requires { Key::testValue(); }) {
            if (context() == Context::test) return Key::testValue();
        }
        if constexpr (requires { Key::previewValue(); }) {
            if (context() == Context::preview) return Key::previewValue();
        }
        return Key::liveValue();
    }

    template <class Key>
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<typename Key::Value> value;
    };

    template <class Key>
    Slot<Key>& slot() {
        static Slot<Key>* s = [this] {
            auto* created = new Slot<Key>();  // lives until the process ends, like its value
            registerReset([created] {
                std::lock_guard lock(created->mutex);
                created->value.reset();
            });
            return created;
        }();
        return *s;
    }

    void registerReset(std::function<void()> reset);

    std::atomic<Context> context_{Context::live};
    std::mutex resetMutex_;
    std::vector<std::function<void()>> resets_;
};

// A registry-backed field: stores nothing, looks its registration up on every read, and cannot be
// assigned.
template <class Key>
class Injected {
public:
    using Value = typename Key::Value;

    std::shared_ptr<Value> get() const { return ServiceRegistry::shared().get<Key>(); }
    std::shared_ptr<Value> operator->() const { return get(); }
    Value& operator*() const { return *get(); }
};

// A registry-backed field bound to one member of a registration's value
// (`appEnvironment.fileProviderDomainIdentifier`): resolved on every read.
template <class Key, class T>
class InjectedMember {
public:
    using Value = typename Key::Value;

    explicit InjectedMember(std::function<T(const Value&)> member) : member_(std::move(member)) {}

    T get() const { return member_(*ServiceRegistry::shared().get<Key>()); }
    T operator()() const { return get(); }

private:
    std::function<T(const Value&)> member_;
};

}  // namespace tessel
