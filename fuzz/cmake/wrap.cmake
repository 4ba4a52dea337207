ov_fuzz(wrap SOURCES wrap_fuzz.cpp LIBS ov_text LABELS ui)
