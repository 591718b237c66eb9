# Four tests use port 80: a headless start without a settings file listens
# there, and two window tests and a start on an unreadable settings file hold it
# so that starts on it fail. Run at the same time, a test that holds it could
# find the port held by another and see a start succeed once the other lets
# go; they take turns instead.
set_tests_properties("HeadlessTest.WithoutSettingsFileItStartsOnPort80AndCreatesIt"
                     "WindowTest.StartCommandReadsThePortBoxByTheIntegerRule"
                     "WindowTest.SettingsProblemsShowUnderTheStatusLineAndThoseThatChangeTheStartInABox"
                     "SettingsFileTest.ASettingsFileThatCannotBeReadIsNamedAndTheDefaultsApply"
                     PROPERTIES RESOURCE_LOCK port_80)
