// A cancellation token: copies share one flag. Cancelling is one-way. A child token is also
// cancelled by its parent, never the parent by the child.
#pragma once

#include <atomic>
#include <memory>

namespace qh {

class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true, std::memory_order_release); }
    bool is_cancelled() const {
        return flag_->load(std::memory_order_acquire) || (parent_ && parent_->is_cancelled());
    }
    CancelToken child() const {
        CancelToken c;
        c.parent_ = std::make_shared<const CancelToken>(*this);
        return c;
    }
    bool same_as(const CancelToken& other) const { return flag_ == other.flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    std::shared_ptr<const CancelToken> parent_;
};

}  // namespace qh
