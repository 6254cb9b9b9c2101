// Dialog-unit conversion from the dialog font.
#include "dialog_units.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {
// MulDiv: a * b / c rounded half away from zero.
int mul_div(int a, int b, int c)
{
    const long long p = static_cast<long long>(a) * b;
    const long long r = (p >= 0 ? p + c / 2 : p - c / 2) / c;
    return static_cast<int>(r);
}
}  // namespace

DialogUnits DialogUnits::for_font(const QFont &font)
{
    const QFontMetrics fm(font);
    // Average width of the 52 Latin letters, rounded as the dialog manager does.
    const int cx = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    DialogUnits du;
    du.base_x = (cx / 26 + 1) / 2;
    du.base_y = fm.height();
    return du;
}

int DialogUnits::x(int v) const
{
    return mul_div(v, base_x, 4);
}

int DialogUnits::y(int v) const
{
    return mul_div(v, base_y, 8);
}

QRect DialogUnits::rect(int x_du, int y_du, int w_du, int h_du) const
{
    return QRect(x(x_du), y(y_du), x(w_du), y(h_du));
}

QSize DialogUnits::size(int w_du, int h_du) const
{
    return QSize(x(w_du), y(h_du));
}

QFont dialog_font(int point_size)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Shell Dlg 2"), QStringLiteral("MS Shell Dlg"),
                      QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    // Character height in pixels as a template font gets it: the point size
    // at the screen's logical resolution.
    int dpi = 96;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        dpi = qRound(screen->logicalDotsPerInchY());
    font.setPixelSize(mul_div(point_size, dpi, 72));
    return font;
}

DialogUnits apply_template(QWidget *dialog, int point_size, int w_du, int h_du)
{
    const QFont font = dialog_font(point_size);
    dialog->setFont(font);
    const DialogUnits du = DialogUnits::for_font(font);
    dialog->setFixedSize(du.size(w_du, h_du));
    return du;
}

void place(QWidget *control, const DialogUnits &du, int id, int x, int y, int w, int h)
{
    if (id != 0)
        control->setObjectName(QString::number(id));
    control->setGeometry(du.rect(x, y, w, h));
}
