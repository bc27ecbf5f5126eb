/*
 * Runs each work synchronously under a recursive lock, so a work may itself call async, and keeps
 * the policy behind a separate mutex.
 */
#include "Application/Application.h"

namespace platform::application {

void HeadlessApplication::async(std::function<void()> work) {
    std::lock_guard lock(queue_);
    work();
}

void HeadlessApplication::setActivationPolicy(ActivationPolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
}

ActivationPolicy HeadlessApplication::activationPolicy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

}  // namespace platform::application
