ov_fuzz(panel SOURCES panel_fuzz.cpp LIBS ov_fetch LABELS fetch)
