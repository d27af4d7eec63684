#include "utils/json_reader.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace brinova {
namespace {

using parse_error = ordered_json::parse_error;

// Builds the document from parser events. Members are appended without the
// ordered map's own insert, which searches every member first and makes a
// large object quadratic; a per-object hash index finds repeated keys.
class BoundedBuilder : public nlohmann::json_sax<ordered_json> {
public:
    BoundedBuilder(ordered_json& root, std::size_t max_depth) : _root(root), _max_depth(max_depth) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(ordered_json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(ordered_json::object()); }
    bool start_array(std::size_t) override { return open(ordered_json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        _key = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override
    {
        // Thrown as the parser's own exception type, as a plain parse would.
        if (const auto* e = dynamic_cast<const ordered_json::parse_error*>(&ex))
            throw *e;
        if (const auto* e = dynamic_cast<const ordered_json::out_of_range*>(&ex))
            throw *e;
        throw parse_error::create(101, 0, ex.what(), static_cast<const ordered_json*>(nullptr));
    }

private:
    // Finds an object's members by key without an allocation per key: open
    // addressing over member indices, grown at half full.
    class KeyIndex {
    public:
        // The index of `key` among `members`, adding `fresh` for it when absent.
        template <typename Members>
        std::size_t find_or_add(const Members& members, const std::string& key, std::size_t fresh)
        {
            if ((_count + 1) * 2 > _slots.size())
                grow();
            const std::size_t hash = std::hash<std::string>{}(key);
            const std::size_t mask = _slots.size() - 1;
            for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
                if (_slots[at] == 0) {
                    _slots[at] = fresh + 1;
                    _hashes.push_back(hash);
                    ++_count;
                    return fresh;
                }
                const std::size_t index = _slots[at] - 1;
                if (_hashes[index] == hash && members[index].first == key)
                    return index;
            }
        }

    private:
        void grow()
        {
            std::vector<std::size_t> slots(std::max<std::size_t>(16, _slots.size() * 2), 0);
            const std::size_t mask = slots.size() - 1;
            for (std::size_t index = 0; index < _hashes.size(); ++index) {
                std::size_t at = _hashes[index] & mask;
                while (slots[at] != 0)
                    at = (at + 1) & mask;
                slots[at] = index + 1;
            }
            _slots = std::move(slots);
        }

        std::vector<std::size_t> _slots;   // member index + 1; 0 is empty
        std::vector<std::size_t> _hashes;  // per member
        std::size_t _count = 0;
    };

    struct Open {
        ordered_json* value;  // the container in its final place
        bool is_object;
        // An object's members are gathered here and moved in once it closes:
        // the object's own storage holds const keys, copied on every regrowth.
        std::vector<std::pair<std::string, ordered_json>> members;
        KeyIndex keys;
    };

    // Where the next value goes: the root, the end of an array, or its object's key.
    ordered_json* slot()
    {
        if (_open.empty())
            return &_root;
        Open& top = _open.back();
        if (!top.is_object) {
            auto& items = top.value->get_ref<ordered_json::array_t&>();
            items.emplace_back();
            return &items.back();
        }
        const std::size_t index = top.keys.find_or_add(top.members, _key, top.members.size());
        if (index == top.members.size())
            top.members.emplace_back(std::move(_key), nullptr);
        return &top.members[index].second;
    }

    template <typename V>
    bool put(V&& v)
    {
        *slot() = ordered_json(std::forward<V>(v));
        return true;
    }

    bool open(ordered_json container)
    {
        if (_open.size() >= _max_depth) {
            throw parse_error::create(101, 0, "nesting deeper than " + std::to_string(_max_depth) + " levels",
                                      static_cast<const ordered_json*>(nullptr));
        }
        const bool is_object = container.is_object();
        ordered_json* at = slot();
        *at = std::move(container);
        _open.push_back({at, is_object, {}, {}});
        return true;
    }

    bool close()
    {
        Open& top = _open.back();
        if (top.is_object) {
            auto& members = static_cast<std::vector<ordered_json::object_t::value_type>&>(
                top.value->get_ref<ordered_json::object_t&>());
            members.reserve(top.members.size());
            for (auto& [name, value] : top.members)
                members.emplace_back(std::move(name), std::move(value));
        }
        _open.pop_back();
        return true;
    }

    ordered_json& _root;
    std::size_t _max_depth;
    std::vector<Open> _open;
    std::string _key;
};

}  // namespace

ordered_json parse_json_bounded(std::string_view text, std::size_t max_depth)
{
    ordered_json root;
    BoundedBuilder builder(root, max_depth);
    ordered_json::sax_parse(text, &builder);
    return root;
}

}  // namespace brinova
