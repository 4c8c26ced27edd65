/*
 * Steps a grapheme boundary finder through the text, one step per character, to count or to cut.
 */
#include "common/UserPerceivedText.h"

#include <QTextBoundaryFinder>

qsizetype userPerceivedLength(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype characters = 0;
    while (finder.toNextBoundary() != -1)
        ++characters;
    return characters;
}

QString firstUserPerceivedCharacters(const QString& text, qsizetype limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype characters = 0;
    while (characters < limit && finder.toNextBoundary() != -1)
        ++characters;
    // The text ended first. With a limit of zero the finder has not moved, so the cut below gives
    // empty text.
    if (characters < limit)
        return text;
    return text.left(finder.position());
}
