// Dialog templates in dialog units: positions and sizes scale with the
// dialog font's average character width and height, the way the Windows
// dialog manager lays its templates out, so the windows keep their
// proportions whatever font the system substitutes.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class QWidget;

struct DialogUnits {
    int base_x = 0;  // average character width in pixels
    int base_y = 0;  // character height in pixels

    static DialogUnits for_font(const QFont &font);
    int x(int du) const;
    int y(int du) const;
    QRect rect(int x_du, int y_du, int w_du, int h_du) const;
    QSize size(int w_du, int h_du) const;
};

// The dialog font: the face the templates name ("MS Shell Dlg") or the
// closest sans-serif face here, at the point size scaled to the screen.
QFont dialog_font(int point_size);

// Gives widget the font and fixed client size of a template and returns the
// units for placing its controls.
DialogUnits apply_template(QWidget *dialog, int point_size, int w_du, int h_du);
// Places a child control and names it after its id ("1000"); an id of 0 leaves
// the name empty.
void place(QWidget *control, const DialogUnits &du, int id, int x, int y, int w, int h);
