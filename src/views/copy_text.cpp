#include "views/copy_text.h"

QString copiedCellText(const QString& text) {
    return text.trimmed().isEmpty() ? QStringLiteral("-") : text;
}

QString joinCopiedCells(const QVector<CopiedCell>& cells) {
    QString out;
    for (int i = 0; i < cells.size(); ++i) {
        if (i > 0)
            out += cells[i].row == cells[i - 1].row ? QChar('\t') : QChar('\n');
        out += cells[i].text;
    }
    return out;
}
