#include "platform/DisplayName.h"

#include "common/UserPerceivedText.h"

#include <QList>

namespace {

// Far longer than any monitor's name; bounds the work a hostile one costs
// before it is cut to its user-perceived length.
constexpr qsizetype kLongestReadName = 1024;

} // namespace

QString displayNameFrom(QStringView raw)
{
    QStringView bounded = raw.left(kLongestReadName);
    // Never half a surrogate pair, which would read as a replacement character.
    if (!bounded.isEmpty() && bounded.back().isHighSurrogate())
        bounded.chop(1);
    QString printable;
    for (const char32_t character : bounded.toUcs4()) {
        if (QChar::isPrint(character))
            printable.append(QStringView(QChar::fromUcs4(character)));
        else
            printable.append(u' ');
    }
    return firstUserPerceivedCharacters(printable.simplified(), kMaximumDisplayNameLength).trimmed();
}
