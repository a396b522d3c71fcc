// placeholder: filled in by the GTK application
