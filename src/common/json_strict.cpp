#include "common/json_strict.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace mx {
namespace {

// Tracks the member names of every open object to refuse repeated ones.
class DuplicateCheck : public nlohmann::json_sax<json> {
  public:
    using Base = nlohmann::detail::json_sax_dom_parser<json>;
    explicit DuplicateCheck(json& out) : dom_(out, false) {}

    bool null() override { return dom_.null(); }
    bool boolean(bool v) override { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override {
        return dom_.number_float(v, s);
    }
    bool string(string_t& v) override { return dom_.string(v); }
    bool binary(binary_t& v) override { return dom_.binary(v); }
    bool start_object(std::size_t n) override {
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) {
            error = fmt::format("duplicate field `{}`", k);
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() override {
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) override { return dom_.start_array(n); }
    bool end_array() override { return dom_.end_array(); }
    bool parse_error(std::size_t pos, const std::string& tok,
                     const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // nlohmann prefixes "[json.exception.parse_error.101] parse error at ..."; keep the tail.
        if (auto p = error.find("] "); p != std::string::npos) error = error.substr(p + 2);
        return false;
    }

    std::string error;

  private:
    Base dom_;
    std::vector<std::set<std::string>> keys_;
};

}  // namespace

Result<json> parse_json_strict(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return err("expected value at line 1 column 1");
    json out;
    DuplicateCheck sax(out);
    bool ok = json::sax_parse(text.begin(), text.end(), &sax,
                              nlohmann::detail::input_format_t::json, true, false);
    if (!ok) return err(sax.error.empty() ? std::string("invalid JSON") : sax.error);
    return out;
}

static const char* type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::string:
            return "a string";
        case json::value_t::array:
            return "a sequence";
        case json::value_t::object:
            return "a map";
        default:
            return "a number";
    }
}

Result<std::string> json_required_string(const json& obj, const char* name) {
    if (!obj.is_object())
        return err(fmt::format("invalid type: {}, expected a map", type_name(obj)));
    auto it = obj.find(name);
    if (it == obj.end()) return err(fmt::format("missing field `{}`", name));
    if (!it->is_string())
        return err(
            fmt::format("invalid type: {}, expected a string for `{}`", type_name(*it), name));
    return it->get<std::string>();
}

Result<std::optional<std::string>> json_optional_string(const json& obj, const char* name) {
    if (!obj.is_object())
        return err(fmt::format("invalid type: {}, expected a map", type_name(obj)));
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return err(
            fmt::format("invalid type: {}, expected a string for `{}`", type_name(*it), name));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace mx
