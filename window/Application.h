#pragma once
// The application-wide set-up that gptmend and the window's tests share.

// Sets the application up as gptmend runs, once its object exists: its name (and no display name:
// on X11 and Wayland Qt would append one to every window's caption, "路径错误 — GPT分区表修复工具"),
// and Qt's own buttons and dialogs in Chinese.
void SetUpApplication();

// Sets what the web engine needs before the application object is made. Chromium's sandbox can't
// run as root, so it is switched off then (and only then).
void PrepareWebEngine();
