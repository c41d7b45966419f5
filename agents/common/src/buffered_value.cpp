#include "quorvalin_common/buffered_value.hpp"

#include <cstring>

namespace quorvalin_common {

BufferedString BufferedString::copy(std::string_view text)
{
    BufferedString s;
    s.owned_ = std::make_unique<char[]>(text.size() + 1);
    if (!text.empty()) {
        std::memcpy(s.owned_.get(), text.data(), text.size());
    }
    s.view_ = std::string_view(s.owned_.get(), text.size());
    return s;
}

void BufferedString::detach()
{
    if (!owned()) {
        *this = copy(view_);
    }
}

JsonScalar BufferedValue::scalar() const noexcept
{
    JsonScalar s;
    s.kind = kind();
    switch (s.kind) {
    case JsonKind::Bool: s.boolean = std::get<1>(storage_); break;
    case JsonKind::Unsigned: s.unsigned_value = std::get<2>(storage_); break;
    case JsonKind::Signed: s.signed_value = std::get<3>(storage_); break;
    case JsonKind::Float: s.float_value = std::get<4>(storage_); break;
    case JsonKind::String: s.text = JsonText{std::get<5>(storage_).view(), true}; break;
    default: break;
    }
    return s;
}

void BufferedValue::detach()
{
    switch (kind()) {
    case JsonKind::String: std::get<5>(storage_).detach(); break;
    case JsonKind::Array:
        for (BufferedValue& v : elements()) {
            v.detach();
        }
        break;
    case JsonKind::Object:
        for (BufferedMember& m : members()) {
            m.key.detach();
            m.value.detach();
        }
        break;
    default: break;
    }
}

bool operator==(const BufferedValue& a, const BufferedValue& b)
{
    return a.storage_ == b.storage_;
}

} // namespace quorvalin_common
