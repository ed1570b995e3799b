#pragma once

#include <QObject>

class QWidget;

// The window's theme: a style sheet built into the program. Every widget of the window takes part
// except one whose "tag" property is 99.
class SkinData : public QObject {
public:
    using QObject::QObject;
    // Applies the theme to form and every widget in it. Call once the controls exist.
    void Activate(QWidget* form);
};
