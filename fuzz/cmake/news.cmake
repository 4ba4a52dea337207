ov_fuzz(news SOURCES news_fuzz.cpp LIBS ov_scene ov_fetch LABELS ui)
