#pragma once
// Empties the user's bin on the service.

#include <memory>
#include <stop_token>

namespace tessel {

class EmptyBinUseCase {
public:
    using Value = EmptyBinUseCase;
    static std::shared_ptr<EmptyBinUseCase> liveValue() { return std::make_shared<EmptyBinUseCase>(); }

    virtual ~EmptyBinUseCase() = default;
    // Throws the request's error unchanged.
    virtual void operator()(std::stop_token stop = {});
};

}  // namespace tessel
