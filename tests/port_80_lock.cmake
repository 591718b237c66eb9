# Two tests use port 80: a headless start without a settings file listens
# there, and a window test holds it so that starts on it fail. Run at the same
# time, the window test could find the port held by the other and see its
# start succeed once the other lets go; they take turns instead.
set_tests_properties("HeadlessTest.WithoutSettingsFileItStartsOnPort80AndCreatesIt"
                     "WindowTest.StartCommandReadsThePortBoxByTheIntegerRule"
                     PROPERTIES RESOURCE_LOCK port_80)
