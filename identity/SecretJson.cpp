/*
 * Writes and reads flat JSON objects whose values are all strings, decoding into SensitiveBytes so
 * that secrets stay out of ordinary JSON objects. write() measures the text and fills one buffer;
 * read() runs a Reader, whose cursor moves forward through the input until the object ends or an
 * error is returned. Nesting, numbers and other JSON values are refused.
 */
#include "identity/SecretJson.h"

#include <QString>

#include <cstring>

namespace secretJson {

// Names and values are copied without escaping, so callers must pass text free of quotes,
// backslashes and control characters, such as base64.
SensitiveBytes write(const std::vector<std::pair<QLatin1StringView, QByteArrayView>>& members)
{
    // {"name":"value",...}: the size is known, so the text is written in place.
    qsizetype size = 2 + qsizetype(members.size()) - (members.empty() ? 0 : 1);
    for (const auto& [name, value] : members)
        size += name.size() + value.size() + 5;
    SensitiveBytes text = SensitiveBytes::zeroed(size);
    char* out = text.data();
    const auto put = [&out](const char* bytes, qsizetype count) {
        std::memcpy(out, bytes, size_t(count));
        out += count;
    };
    put("{", 1);
    bool first = true;
    for (const auto& [name, value] : members) {
        // True only on the first pass, so commas stand between members, as the size above counts
        // them.
        if (!std::exchange(first, false))
            put(",", 1);
        put("\"", 1);
        put(name.data(), name.size());
        put("\":\"", 3);
        put(value.data(), value.size());
        put("\"", 1);
    }
    put("}", 1);
    return text;
}

namespace {

// A cursor over text it does not own, so the JSON must outlive the reader. Each parsing step
// starts at m_at and leaves it behind what it accepted.
class Reader {
public:
    explicit Reader(QByteArrayView json) : m_json(json) {}

    Result<std::vector<Member>> object()
    {
        skipSpace();
        if (!take('{'))
            return TessalError{QStringLiteral("Invalid JSON: expected an object")};
        std::vector<Member> members;
        skipSpace();
        if (take('}'))
            return end(std::move(members));
        while (true) {
            skipSpace();
            auto name = string();
            if (!name)
                return name.error();
            skipSpace();
            if (!take(':'))
                return failure("expected ':'");
            skipSpace();
            auto value = string();
            if (!value)
                return value.error();
            // Rejecting repeats leaves no doubt about which value a lookup by name finds.
            for (const Member& member : members) {
                if (member.name == name.value().bytes())
                    return failure("a member is named twice");
            }
            members.push_back({name.value().bytes(), std::move(value).value()});
            skipSpace();
            if (take('}'))
                return end(std::move(members));
            // After a comma the loop demands another name, so a trailing comma as in {"a":"b",}
            // fails.
            if (!take(','))
                return failure("expected ',' or '}'");
        }
    }

private:
    Result<std::vector<Member>> end(std::vector<Member> members)
    {
        skipSpace();
        if (m_at != m_json.size())
            return failure("text after the object");
        return members;
    }

    // A string at the cursor, its escapes decoded.
    Result<SensitiveBytes> string()
    {
        if (!take('"'))
            return failure("expected a string");
        // Decoded text is never longer than its JSON form.
        qsizetype close = m_at;
        // An escape is skipped as a pair, so an escaped quote does not end the string. A backslash
        // as the last byte pushes close one past the end, hence the >= below.
        while (close < m_json.size() && m_json[close] != '"')
            close += m_json[close] == '\\' ? 2 : 1;
        if (close >= m_json.size())
            return failure("unterminated string");
        SensitiveBytes text = SensitiveBytes::zeroed(close - m_at);
        qsizetype length = 0;
        while (m_at < close) {
            const char c = m_json[m_at];
            // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
            // negative and look like control characters. They are copied unchanged.
            if (quint8(c) < 0x20)
                return failure("control character in a string");
            ++m_at;
            if (c != '\\') {
                text.data()[length++] = c;
                continue;
            }
            // This stays before close, because the scan above stepped over the same pair.
            const char escape = m_json[m_at++];
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                text.data()[length++] = escape;
                break;
            case 'b':
                text.data()[length++] = '\b';
                break;
            case 'f':
                text.data()[length++] = '\f';
                break;
            case 'n':
                text.data()[length++] = '\n';
                break;
            case 'r':
                text.data()[length++] = '\r';
                break;
            case 't':
                text.data()[length++] = '\t';
                break;
            case 'u':
                if (!unicodeEscape(close, text.data(), length))
                    return failure("invalid \\u escape");
                break;
            default:
                return failure("invalid escape");
            }
        }
        ++m_at;
        text.truncate(length);
        return text;
    }

    // \uXXXX (a surrogate pair takes two), written as UTF-8.
    bool unicodeEscape(qsizetype close, char* out, qsizetype& length)
    {
        const auto hex = [&](char32_t& unit) {
            // Bounded by close, so an escape cannot read beyond its own string.
            if (close - m_at < 4)
                return false;
            bool ok = false;
            unit = QByteArrayView(m_json.data() + m_at, 4).toUShort(&ok, 16);
            m_at += 4;
            return ok;
        };
        char32_t point = 0;
        // A low surrogate is valid only as the second half of a pair.
        if (!hex(point) || (point >= 0xdc00 && point <= 0xdfff))
            return false;
        if (point >= 0xd800 && point <= 0xdbff) {
            char32_t low = 0;
            if (close - m_at < 6 || m_json[m_at] != '\\' || m_json[m_at + 1] != 'u')
                return false;
            m_at += 2;
            if (!hex(low) || low < 0xdc00 || low > 0xdfff)
                return false;
            point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
        }
        const auto put = [&](char32_t byte) { out[length++] = char(byte); };
        if (point < 0x80) {
            put(point);
        } else if (point < 0x800) {
            put(0xc0 | (point >> 6));
            put(0x80 | (point & 0x3f));
        } else if (point < 0x10000) {
            put(0xe0 | (point >> 12));
            put(0x80 | ((point >> 6) & 0x3f));
            put(0x80 | (point & 0x3f));
        } else {
            put(0xf0 | (point >> 18));
            put(0x80 | ((point >> 12) & 0x3f));
            put(0x80 | ((point >> 6) & 0x3f));
            put(0x80 | (point & 0x3f));
        }
        return true;
    }

    // Moves the cursor only on a match; at the end of the input it returns false.
    bool take(char expected)
    {
        if (m_at >= m_json.size() || m_json[m_at] != expected)
            return false;
        ++m_at;
        return true;
    }

    void skipSpace()
    {
        while (m_at < m_json.size()
               && (m_json[m_at] == ' ' || m_json[m_at] == '\t' || m_json[m_at] == '\n' || m_json[m_at] == '\r'))
            ++m_at;
    }

    // Reports a fixed phrase and the cursor's offset, never the input itself, which may hold a
    // secret.
    TessalError failure(const char* what) const
    {
        return {QStringLiteral("Invalid JSON: %1 at offset %2").arg(QLatin1StringView(what)).arg(m_at)};
    }

    QByteArrayView m_json;
    qsizetype m_at = 0;
};

} // namespace

Result<std::vector<Member>> read(QByteArrayView json)
{
    return Reader(json).object();
}

} // namespace secretJson
