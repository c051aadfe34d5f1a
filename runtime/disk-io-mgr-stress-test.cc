// Copyright (c) the Orvex developers.
