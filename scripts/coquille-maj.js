// placeholder: replaced by the shell's page-side script
