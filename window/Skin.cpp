/*
 * Marks a form's widgets, then styles the form with a built-in sheet.
 */
#include "Skin.h"

#include <QFile>
#include <QStyle>
#include <QWidget>

void SkinData::Activate(QWidget* form) {
    QFile sheet(QStringLiteral(":/gptmend/skin.qss"));
    if (!sheet.open(QIODevice::ReadOnly)) return;
    QList<QWidget*> widgets = form->findChildren<QWidget*>();
    // findChildren leaves out the form itself.
    widgets.prepend(form);
    for (QWidget* widget : widgets) {
        if (widget->property("tag").toInt() == 99) continue;
        widget->setProperty("skinned", true);
    }
    // Comes after the marking, since Qt does not re-evaluate property selectors when a property
    // changes later.
    form->setStyleSheet(QString::fromUtf8(sheet.readAll()));
}
