from orvela_engine.demo import main

raise SystemExit(main())
