ov_fuzz(url SOURCES url_fuzz.cpp LIBS ov_base LABELS trust)
