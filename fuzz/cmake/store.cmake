ov_fuzz(state SOURCES state_fuzz.cpp LIBS ov_store LABELS store)
