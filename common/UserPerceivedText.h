#pragma once

#include <QString>

// Counting and cutting text by user-perceived characters (extended grapheme
// clusters): a letter with combining accents, or an emoji sequence, counts
// once and is never split.

qsizetype userPerceivedLength(const QString& text);
QString firstUserPerceivedCharacters(const QString& text, qsizetype limit);
