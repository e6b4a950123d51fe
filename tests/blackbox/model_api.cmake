tavik_pytest(NAME blackbox_model_api SCRIPT ${CMAKE_CURRENT_LIST_DIR}/model_api.py NETNS TIMEOUT 300)
