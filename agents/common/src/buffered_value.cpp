/*
 * Builds, copies, compares and frees an in-memory JSON tree. A value holds a kind, a text and a
 * payload union; its array or object lives on the heap and belongs to that one value. Strings may
 * borrow their bytes until detach() walks the tree and gives each borrowed one its own copy.
 */
#include "quorvalin_common/buffered_value.hpp"

#include <cstring>
#include <memory>

namespace quorvalin_common {

BufferedString BufferedString::copy(std::string_view text)
{
    BufferedString s;
    // The extra byte keeps the allocation non-empty and, as make_unique zeroes the array, ends the
    // copy with a zero byte.
    auto bytes = std::make_unique<char[]>(text.size() + 1);
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) {
        std::memcpy(bytes.get(), text.data(), text.size());
    }
    s.data_ = bytes.release();
    s.size_ = text.size() | owned_bit;
    return s;
}

void BufferedString::detach()
{
    if (!owned()) {
        *this = copy(view());
    }
}

BufferedValue BufferedValue::array(BufferedArray elements)
{
    BufferedValue v;
    v.payload_.array = new BufferedArray(std::move(elements));
    // Set after the allocation, so a throwing new leaves no Array kind without its array.
    v.kind_ = JsonKind::Array;
    return v;
}

BufferedValue BufferedValue::object(BufferedObject members)
{
    BufferedValue v;
    v.payload_.object = new BufferedObject(std::move(members));
    v.kind_ = JsonKind::Object;
    return v;
}

// Deep copy: arrays and objects are cloned, because two values sharing one pointer would both
// delete it.
BufferedValue::BufferedValue(const BufferedValue& other) : kind_(other.kind_), text_(other.text_)
{
    switch (kind_) {
    case JsonKind::Array: payload_.array = new BufferedArray(*other.payload_.array); break;
    case JsonKind::Object: payload_.object = new BufferedObject(*other.payload_.object); break;
    default: payload_ = other.payload_; break;
    }
}

BufferedValue& BufferedValue::operator=(const BufferedValue& other)
{
    if (this != &other) {
        // The copy is complete before this value changes, so a throwing copy leaves it as it was
        // and other may even be an element of this value's own tree.
        BufferedValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void BufferedValue::release() noexcept
{
    if (kind_ == JsonKind::Array) {
        delete payload_.array;
    } else if (kind_ == JsonKind::Object) {
        delete payload_.object;
    }
    // Keeps a second release from deleting the same container again.
    kind_ = JsonKind::Null;
}

// For Null, arrays and objects just the kind is filled in.
JsonScalar BufferedValue::scalar() const noexcept
{
    JsonScalar s;
    s.kind = kind_;
    switch (kind_) {
    case JsonKind::Bool: s.boolean = payload_.boolean; break;
    case JsonKind::Unsigned: s.unsigned_value = payload_.unsigned_value; break;
    case JsonKind::Signed: s.signed_value = payload_.signed_value; break;
    case JsonKind::Float: s.float_value = payload_.float_value; break;
    case JsonKind::String: s.text = JsonText{text_.view(), true}; break;
    default: break;
    }
    return s;
}

void BufferedValue::detach()
{
    switch (kind_) {
    case JsonKind::String: text_.detach(); break;
    case JsonKind::Array:
        for (BufferedValue& v : *payload_.array) {
            v.detach();
        }
        break;
    case JsonKind::Object:
        for (BufferedMember& m : *payload_.object) {
            m.key.detach();
            m.value.detach();
        }
        break;
    default: break;
    }
}

bool operator==(const BufferedValue& a, const BufferedValue& b)
{
    // Kinds are not converted: Unsigned 1 and Signed 1 differ.
    if (a.kind_ != b.kind_) {
        return false;
    }
    switch (a.kind_) {
    case JsonKind::Null: return true;
    case JsonKind::Bool: return a.payload_.boolean == b.payload_.boolean;
    case JsonKind::Unsigned: return a.payload_.unsigned_value == b.payload_.unsigned_value;
    case JsonKind::Signed: return a.payload_.signed_value == b.payload_.signed_value;
    case JsonKind::Float: return a.payload_.float_value == b.payload_.float_value;
    case JsonKind::String: return a.text_ == b.text_;
    case JsonKind::Array: return *a.payload_.array == *b.payload_.array;
    case JsonKind::Object: return *a.payload_.object == *b.payload_.object;
    }
    return false;
}

} // namespace quorvalin_common
