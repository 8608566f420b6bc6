/*
 * Writes JSON text from nlohmann documents in the library's own layout, except that every
 * floating-point number goes through append_double. Writer walks objects and arrays itself so that
 * it reaches each nested float. It hands all other scalars and every key to nlohmann's serializer,
 * which appends to the same output string. The dump_json overloads and shortest_double_text each
 * build a fresh string per call.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace mx {
namespace {

void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Taking the sign off first lets every branch below handle a positive magnitude, and negative
    // zero still comes out as "-0.0".
    if (std::signbit(v)) {
        out += '-';
        v = -v;
    }
    if (v == 0) {
        out += "0.0";
        return;
    }
    // The scientific form of to_chars carries the shortest round-trip digits: d.ddde±x.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e = sci.find('e');
    std::string digits(1, sci[0]);
    if (e > 1) digits.append(sci.substr(2, e - 2));
    const int k = static_cast<int>(digits.size());
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so only a '+' after the 'e' is skipped.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    // n is the count of digits before the point: 50 reads "5e+01", giving digits "5", k 1, n 2.
    // 1.25 reads "1.25e+00", giving digits "125", n 1.
    const int n = exponent + 1;  // where the decimal point goes
    constexpr int kMinExp = -4, kMaxExp = 15;
    // A whole value: 50 gives "5", one padding zero and ".0", so "50.0".
    if (k <= n && n <= kMaxExp) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= kMaxExp) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (kMinExp < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        int x = n - 1;
        out += x < 0 ? "e-" : "e+";
        x = std::abs(x);
        if (x < 10) out += '0';
        out += std::to_string(x);
    }
}

// nlohmann's own layout, with floats through append_double. Strings, keys and the other scalars
// go through nlohmann's serializer so that escaping and the replacement of invalid UTF-8 stay
// exactly its own.
template <class J>
class Writer {
  public:
    // A negative indent selects the compact form with no step. The replace handler writes invalid
    // UTF-8 in strings as replacements instead of throwing.
    Writer(std::string& out, int indent)
        : out_(out),
          serializer_(nlohmann::detail::output_adapter<char>(out), ' ',
                      nlohmann::detail::error_handler_t::replace),
          pretty_(indent >= 0),
          step_(indent >= 0 ? static_cast<unsigned>(indent) : 0u) {}

    void value(const J& v, unsigned level) {
        switch (v.type()) {
            case nlohmann::detail::value_t::object:
                return container(v, level, '{', '}', true);
            case nlohmann::detail::value_t::array:
                return container(v, level, '[', ']', false);
            case nlohmann::detail::value_t::number_float:
                return append_double(out_, v.template get<double>());
            default:
                // Strings, integers, booleans and null are written by nlohmann, with ensure_ascii
                // off so non-ASCII text stays UTF-8.
                return serializer_.dump(v, pretty_, false, step_, level * step_);
        }
    }

  private:
    void container(const J& v, unsigned level, char open, char close, bool keyed) {
        // Empty containers stay on one line as {} or [] even in the pretty form.
        if (v.empty()) {
            out_ += open;
            out_ += close;
            return;
        }
        out_ += open;
        if (pretty_) out_ += '\n';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out_ += pretty_ ? ",\n" : ",";
            first = false;
            if (pretty_) out_.append((level + 1) * step_, ' ');
            if (keyed) {
                // The key is wrapped in a string value so it is escaped exactly like any other
                // string.
                serializer_.dump(J(it.key()), false, false, 0);
                out_ += pretty_ ? ": " : ":";
            }
            value(*it, level + 1);
        }
        if (pretty_) {
            out_ += '\n';
            out_.append(level * step_, ' ');
        }
        out_ += close;
    }

    std::string& out_;
    nlohmann::detail::serializer<J> serializer_;
    bool pretty_;
    unsigned step_;
};

template <class J>
std::string dump_with(const J& j, int indent) {
    std::string out;
    Writer<J>(out, indent).value(j, 0);
    return out;
}

}  // namespace

std::string dump_json(const json& j, int indent) { return dump_with(j, indent); }
std::string dump_json(const ordered_json& j, int indent) { return dump_with(j, indent); }

std::string shortest_double_text(double v) {
    std::string out;
    append_double(out, v);
    return out;
}

}  // namespace mx
