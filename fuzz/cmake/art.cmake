ov_fuzz(art SOURCES art_fuzz.cpp LIBS ov_art LABELS engine)
