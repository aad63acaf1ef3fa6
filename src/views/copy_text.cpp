/*
 * Picks, fills and joins table cells into the text of a copy.
 */
#include "views/copy_text.h"

#include "registry/device_columns.h"

bool copiesColumn(int column) {
    const DeviceColumn* c = deviceColumn(column);
    return c && c->copied;
}

QString copiedCellText(const QString& text) {
    return text.trimmed().isEmpty() ? QStringLiteral("-") : text;
}

QString joinCopiedCells(const QVector<CopiedCell>& cells) {
    QString out;
    for (int i = 0; i < cells.size(); ++i) {
        // Only the cell before is compared, so a row's cells must be adjacent: rows 0, 0, 1 give a
        // tab, then a newline.
        if (i > 0)
            out += cells[i].row == cells[i - 1].row ? QChar('\t') : QChar('\n');
        out += cells[i].text;
    }
    return out;
}
