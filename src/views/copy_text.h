#pragma once

#include <QString>
#include <QVector>

// One selected cell as the copy sees it: its row and the text it gives.
struct CopiedCell {
    int row = 0;
    QString text;
};

// Whether the copy takes the cells of the table's column at `column`: the
// tick says nothing, and the password must never leave the window.
bool copiesColumn(int column);

// Empty or blank texts read "-" so that a pasted row keeps its columns.
QString copiedCellText(const QString& text);

// Tabs between cells of one row, a newline at every change of row, nothing
// before the first cell or after the last.
QString joinCopiedCells(const QVector<CopiedCell>& cells);
