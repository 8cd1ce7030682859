# Placeholder: the Windows sub-build is added here.
set(WRAPNIK_WIN32 OFF)
